// Talks to sluice-mcp with the reference MCP client library, as an MCP-capable
// application would: connects, lists the tools, checks a valid and an invalid
// program, runs a small pipeline, and prints each answer as one JSON line.
//
//   node mcp_sdk_client.mjs stdio <path of sluice-mcp>   (the client starts the server)
//   node mcp_sdk_client.mjs http <url of a running server, http://127.0.0.1:PORT/mcp>
//
// It lives beside tests/peers/node_modules, where scripts/install-deps.sh
// installs the library, so that its imports resolve there.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target] = process.argv.slice(2);
let transport;
if (mode === "stdio") {
  transport = new StdioClientTransport({ command: target, args: [] });
} else if (mode === "http") {
  transport = new StreamableHTTPClientTransport(new URL(target));
} else {
  console.error("usage: node mcp_sdk_client.mjs stdio <sluice-mcp> | http <url>");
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
