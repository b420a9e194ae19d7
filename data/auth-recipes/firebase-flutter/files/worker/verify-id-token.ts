// Checks an OpenID Connect ID token (Firebase or Microsoft Entra ID) in a Worker:
// the signature against the issuer's published keys, then issuer, audience and expiry.
import { createRemoteJWKSet, jwtVerify, type JWTPayload } from "jose";

export interface Issuer {
  issuer: string;
  audience: string;
  jwksUrl: string;
}

export function firebaseIssuer(projectId: string): Issuer {
  return {
    issuer: `https://securetoken.google.com/${projectId}`,
    audience: projectId,
    jwksUrl: "https://www.googleapis.com/service_accounts/v1/jwk/securetoken@system.gserviceaccount.com",
  };
}

export function entraIssuer(tenantId: string, clientId: string): Issuer {
  return {
    issuer: `https://login.microsoftonline.com/${tenantId}/v2.0`,
    audience: clientId,
    jwksUrl: `https://login.microsoftonline.com/${tenantId}/discovery/v2.0/keys`,
  };
}

export function bearer(header: string | null): string | null {
  const m = header?.match(/^Bearer\s+(\S+)$/i);
  return m ? m[1] : null;
}

export async function verifyIdToken(token: string, who: Issuer): Promise<JWTPayload> {
  const keys = createRemoteJWKSet(new URL(who.jwksUrl));
  const { payload } = await jwtVerify(token, keys, { issuer: who.issuer, audience: who.audience });
  return payload;
}
