// Preloaded into the test peers (node --import): a server that listens on a
// port without naming a host listens on 127.0.0.1 only, never on every
// interface of the machine.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  const isPort =
    typeof port === "number" || (typeof port === "string" && /^[0-9]+$/.test(port));
  if (isPort && typeof args[1] !== "string") {
    args.splice(1, 0, "127.0.0.1");
  }
  return listen.apply(this, args);
};
