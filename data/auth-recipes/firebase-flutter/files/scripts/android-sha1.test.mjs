// node --test scripts/android-sha1.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { sha1From } from "./android-sha1.mjs";

test("reads the SHA1 line of keytool's listing", () => {
  const fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
  assert.equal(sha1From(`Certificate fingerprints:\n\t SHA1: ${fp.toLowerCase()}\n`), fp);
  assert.equal(sha1From("no fingerprint here"), null);
});
