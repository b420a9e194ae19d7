// The window's start-up calls through the script bridge. The bridge here is a
// stand-in object in the global scope, as the shell places one; it answers
// as the program's commands would and logs what it was asked.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { desktopSetup, inDesktop, invoke, needsDesktop } from "../src/desktop/bridge.js";

const g = globalThis as { __REZ__?: unknown };
afterEach(() => {
  delete g.__REZ__;
});

function fakeBridge(answers: Record<string, () => unknown>, asked: string[]) {
  return {
    invoke: async (name: string) => {
      asked.push(name);
      const a = answers[name];
      if (!a) throw `unknown command ${name}`;
      return a();
    },
    listen: async () => () => {},
    channel: () => ({ channel: 1 }),
  };
}

test("in a plain browser desktop commands fail with the browser sentence", async () => {
  assert.equal(inDesktop(), false);
  await assert.rejects(invoke("pty_spawn"), { message: '"pty_spawn" needs the desktop app — this build is running in a browser.' });
  const target = { base: "http://127.0.0.1:7421/api", machineToken: undefined };
  const s = await desktopSetup(target);
  assert.equal(s.capabilitiesError, needsDesktop("capabilities"));
  assert.equal(target.base, "http://127.0.0.1:7421/api");
});

test("the window's start-up takes the port and the token; failures leave them as they were", async () => {
  const cases: Array<[string, Record<string, () => unknown>, string, string | undefined]> = [
    ["both", { capabilities: () => ({ apiPort: 9123, terminalHost: "app" }), machine_token_for_webview: () => "T" }, "http://127.0.0.1:9123/api", "T"],
    ["no token", { capabilities: () => ({ apiPort: 9123 }), machine_token_for_webview: () => null }, "http://127.0.0.1:9123/api", undefined],
    ["bad port", { capabilities: () => ({ apiPort: 70000 }), machine_token_for_webview: () => "T" }, "http://127.0.0.1:7421/api", "T"],
    ["both fail", {}, "http://127.0.0.1:7421/api", undefined],
  ];
  for (const [name, answers, base, token] of cases) {
    const asked: string[] = [];
    g.__REZ__ = fakeBridge(answers, asked);
    const target: { base: string; machineToken: string | undefined } = { base: "http://127.0.0.1:7421/api", machineToken: undefined };
    const s = await desktopSetup(target);
    assert.deepEqual(asked, ["capabilities", "machine_token_for_webview"], name);
    assert.equal(target.base, base, name);
    assert.equal(target.machineToken, token, name);
    if (name === "both fail") assert.equal(s.capabilitiesError, "unknown command capabilities");
  }
});
