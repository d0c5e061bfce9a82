// Talks to sluice-mcp with the reference MCP client library, as an MCP-capable
// application would: connects, lists the tools, checks a valid and an invalid
// program, runs a small pipeline, and prints each answer as one JSON line.
//
//   node client.mjs stdio <path of sluice-mcp>   (the client starts the server)
//   node client.mjs http <url of a running server, http://127.0.0.1:PORT/mcp>
//
// The library is taken from tests/peers/node_modules (or the folder named by
// SLUICE_TEST_PEERS), where `npm ci --prefix tests/peers` installs it.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.SLUICE_TEST_PEERS ?? path.resolve(here, "../../../tests/peers");
const sdkDir = path.join(peers, "node_modules", "@modelcontextprotocol", "sdk");

// The ES module file that the package exports under subpath, following the
// "import" entries of its exports map (exact keys, then "./*" patterns).
function exportedModule(packageDir, subpath) {
  const manifest = JSON.parse(readFileSync(path.join(packageDir, "package.json"), "utf8"));
  const exportsMap = manifest.exports ?? {};
  let target = exportsMap[subpath]?.import;
  if (target === undefined) {
    for (const [key, value] of Object.entries(exportsMap)) {
      const star = key.indexOf("*");
      if (star < 0 || typeof value?.import !== "string") {
        continue;
      }
      const prefix = key.slice(0, star);
      const suffix = key.slice(star + 1);
      if (subpath.startsWith(prefix) && subpath.endsWith(suffix)) {
        const middle = subpath.slice(prefix.length, subpath.length - suffix.length);
        target = value.import.replace("*", middle);
        break;
      }
    }
  }
  if (typeof target !== "string") {
    throw new Error(`${manifest.name} exports no ES module as ${subpath}`);
  }
  return pathToFileURL(path.join(packageDir, target)).href;
}

const sdk = (subpath) => import(exportedModule(sdkDir, subpath));

const { Client } = await sdk("./client/index.js");
const [mode, target] = process.argv.slice(2);
let transport;
if (mode === "stdio") {
  const { StdioClientTransport } = await sdk("./client/stdio.js");
  transport = new StdioClientTransport({ command: target, args: [] });
} else if (mode === "http") {
  const { StreamableHTTPClientTransport } = await sdk("./client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(target));
} else {
  console.error("usage: node client.mjs stdio <sluice-mcp> | http <url>");
  process.exit(2);
}

const valid =
  "type In = { x: int }\n" +
  "type Out = { y: int }\n" +
  "let main : !In -> !Out = sluice(input, output) { input ; map({y: x * 2}) ; output }\n";

const print = (step, value) => console.log(JSON.stringify({ step, value }));

const client = new Client({ name: "sluice-interop", version: "1.0.0" });
await client.connect(transport);
print("server", client.getServerVersion());
print("capabilities", client.getServerCapabilities());
const listed = await client.listTools();
print(
  "tools",
  listed.tools.map((t) => ({ name: t.name, required: t.inputSchema.required })),
);
print("check", await client.callTool({ name: "check", arguments: { source: valid } }));
print(
  "check_error",
  await client.callTool({ name: "check", arguments: { source: "let main = \n" } }),
);
print("call", await client.callTool({ name: "call", arguments: { source: valid, input: { x: 21 } } }));
await client.close();
