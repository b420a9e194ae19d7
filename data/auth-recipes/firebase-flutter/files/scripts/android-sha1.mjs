// Prints the SHA-1 fingerprint of the Android debug key, for the Firebase app's settings.
// Usage: node scripts/android-sha1.mjs [keystore]
import { execFileSync } from "node:child_process";
import { homedir } from "node:os";
import { join } from "node:path";

export function sha1From(keytoolOutput) {
  const m = keytoolOutput.match(/SHA1:\s*([0-9A-F:]{59})/i);
  return m ? m[1].toUpperCase() : null;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const store = process.argv[2] ?? join(homedir(), ".android", "debug.keystore");
  const out = execFileSync("keytool", ["-list", "-v", "-keystore", store, "-alias", "androiddebugkey",
    "-storepass", "android", "-keypass", "android"], { encoding: "utf8" });
  const sha1 = sha1From(out);
  if (!sha1) { console.error("no SHA1 line in keytool's output"); process.exit(1); }
  console.log(sha1);
}
