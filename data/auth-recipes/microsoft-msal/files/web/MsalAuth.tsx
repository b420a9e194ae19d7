import { MsalProvider, useMsal } from "@azure/msal-react";
import type { ReactNode } from "react";
import { loginRequest, makeMsal } from "./msal-config";

const msal = makeMsal(import.meta.env.VITE_ENTRA_TENANT_ID, import.meta.env.VITE_ENTRA_CLIENT_ID);

export function MsalAuth({ children }: { children: ReactNode }) {
  return <MsalProvider instance={msal}>{children}</MsalProvider>;
}

export function SignInButton() {
  const { instance, accounts } = useMsal();
  if (accounts.length > 0)
    return <button onClick={() => instance.logoutPopup()}>Sign out {accounts[0].username}</button>;
  return <button onClick={() => instance.loginPopup(loginRequest)}>Sign in with Microsoft</button>;
}
