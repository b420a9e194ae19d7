// The address rule for remote hosts: the scopes of host names, the
// sentences for addresses it bars, the switch the page sets, and a remote
// host's socket that asks it before it dials.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  RemoteSocket,
  addressRule,
  barredWhen,
  hostRuleEnforced,
  hostScope,
  unencryptedNote,
  type WebSocketLike,
} from "../src/client/index.js";
import { ManualClock } from "./support.js";

test("host names and their scopes", () => {
  const cases: Array<[string, string | undefined]> = [
    ["::1", "loopback"],
    ["[::1]", "loopback"],
    ["::ffff:7f00:1", "loopback"],
    ["::ffff:c0a8:0102", "private"],
    ["::ffff:0808:0808", undefined],
    ["fd12:3456::1", "private"],
    ["fc00::1", "private"],
    ["fe80::1", "link-local"],
    ["febf::1", "link-local"],
    ["fec0::1", undefined],
    ["2001:db8::1", undefined],
    ["127.0.0.1", "loopback"],
    ["10.1.2.3", "private"],
    ["172.16.0.1", "private"],
    ["172.31.255.255", "private"],
    ["172.32.0.1", undefined],
    ["192.168.1.20", "private"],
    ["169.254.3.4", "link-local"],
    ["100.64.0.1", "tailnet"],
    ["100.127.255.1", "tailnet"],
    ["100.128.0.1", undefined],
    ["300.1.1.1", undefined],
    ["8.8.8.8", undefined],
    ["localhost", "loopback"],
    ["LocalHost.", "loopback"],
    ["app.localhost", "loopback"],
    ["box.tail1234.ts.net", "tailnet"],
    ["box.tail1234.ts.net.", "tailnet"],
    ["printer.local", "local"],
    ["nas", "local"],
    ["my_box-2", "local"],
    ["example.com", undefined],
    ["ts.net", undefined],
  ];
  for (const [name, want] of cases) assert.equal(hostScope(name), want, name);
  assert.equal(hostScope("box.corp.example", "corp.example"), "tailnet");
});

test("which addresses a remote host may have, and the sentences of those it may not", () => {
  const barred = "Plain HTTP is only allowed to a host on your own network or tailnet. Use an https:// address, or reach this host through Tailscale.";
  const cases: Array<[string, string | undefined]> = [
    ["https://host.example:7422", undefined],
    ["http://192.168.1.20:7422", undefined],
    ["http://[fe80::1]:7422/", undefined],
    ["http://box.tail1234.ts.net:7422", undefined],
    ["http://127.0.0.1:7422", undefined],
    ["http://host.example:7422", barred],
    ["http://8.8.8.8", barred],
    ["ftp://192.168.1.20", "Only http:// and https:// addresses can be a REZ host."],
    ["ws://192.168.1.20", "Only http:// and https:// addresses can be a REZ host."],
    ["not an address", "That is not a web address."],
    ["", "That is not a web address."],
  ];
  for (const [address, want] of cases) assert.equal(addressRule(address), want, address);
  assert.equal(unencryptedNote("http://192.168.1.20:7422"), "This connection is not encrypted. Use it only on a network you trust.");
  assert.equal(unencryptedNote("https://host.example"), undefined);
  assert.equal(unencryptedNote("http://host.example"), undefined);
  // Off in the desktop window and on a page a remote host served.
  assert.equal(hostRuleEnforced(true, false), false);
  assert.equal(hostRuleEnforced(false, true), false);
  assert.equal(hostRuleEnforced(false, false), true);
});

test("a remote host's socket dials nothing at a barred address while the rule is enforced", () => {
  const dialled: string[] = [];
  const socket = (enforced: boolean, base: string) =>
    new RemoteSocket({
      base,
      open: (url) => {
        dialled.push(url);
        return { binaryType: "", readyState: 0, onopen: null, onclose: null, onerror: null, onmessage: null,
                 send: () => {}, close: () => {} } as WebSocketLike;
      },
      credential: () => ({ token: "kivr_abcdefgh_00" }),
      clock: new ManualClock(),
      barred: barredWhen(enforced),
    });
  const refused = socket(true, "http://host.example:7422");
  refused.open();
  assert.equal(refused.state, "closed");
  assert.equal(refused.lastError, "Plain HTTP is only allowed to a host on your own network or tailnet. Use an https:// address, or reach this host through Tailscale.");
  assert.deepEqual(dialled, []);
  socket(true, "http://192.168.1.20:7422").open();
  socket(false, "http://host.example:7422").open();
  assert.deepEqual(dialled, ["ws://192.168.1.20:7422/api/remote/ws", "ws://host.example:7422/api/remote/ws"]);
});
