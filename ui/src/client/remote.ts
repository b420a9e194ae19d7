// Remote prefixes: "r:" and an eight-character host id (a to z, 2 to 7) and
// ":" inside a path, a body or a project id address that remote host.
const PREFIX = /r:([a-z2-7]{8}):/;

// The id of the first remote prefix in `text`, if any.
export function remoteId(text: string): string | undefined {
  const m = PREFIX.exec(text);
  return m ? m[1] : undefined;
}

// `text` without any prefix of host `id`.
export function stripRemote(text: string, id: string): string {
  return text.split(`r:${id}:`).join("");
}
