import { PublicClientApplication, type Configuration } from "@azure/msal-browser";

export function msalConfig(tenantId: string, clientId: string): Configuration {
  return {
    auth: {
      clientId,
      authority: `https://login.microsoftonline.com/${tenantId}`,
      redirectUri: window.location.origin,
    },
    cache: { cacheLocation: "sessionStorage" },
  };
}

export const loginRequest = { scopes: ["openid", "profile", "email"] };

export function makeMsal(tenantId: string, clientId: string) {
  return new PublicClientApplication(msalConfig(tenantId, clientId));
}
