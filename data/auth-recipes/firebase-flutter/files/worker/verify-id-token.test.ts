import { describe, expect, it } from "vitest";
import { bearer, entraIssuer, firebaseIssuer } from "./verify-id-token";

describe("verify-id-token", () => {
  it("takes the token of a Bearer header only", () => {
    expect(bearer("Bearer abc.def.ghi")).toBe("abc.def.ghi");
    expect(bearer("Basic abc")).toBeNull();
    expect(bearer(null)).toBeNull();
  });
  it("names each issuer's keys and audience", () => {
    expect(firebaseIssuer("p1").audience).toBe("p1");
    expect(entraIssuer("t1", "c1").issuer).toBe("https://login.microsoftonline.com/t1/v2.0");
  });
});
