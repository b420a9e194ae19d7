// Tags name what a cached read depends on: "p:<project>:<name>" for a
// project's data (the record tag adds ":<record id>"), a few global names,
// and "*" for everything.
export const EVERYTHING = "*";

export const PROJECT_TAGS = [
  "project", "state", "tasks", "records", "outline", "files", "prd", "scope", "changelog", "tabs", "comments",
  "attachments", "brainstorm", "podcasts", "handoffs", "questions", "interactive", "git", "artifacts",
  "quarantine", "sync", "mdx.answer", "terminals", "*",
] as const;

export const GLOBAL_TAGS = [
  "questions", "sync", "mdx.answer", "work", "activity", "workspace", "spaces", "projects", "session", "sessions",
  "worktrees", "hooks",
] as const;

export function projectTag(project: string, name: string): string {
  return `p:${project}:${name}`;
}

export function recordTag(project: string, id: string): string {
  return `p:${project}:records:${id}`;
}

// One event of the change stream.
export interface ChangeEvent {
  entity: string;
  project?: string | null;
  id?: string | null;
}

// The tags an event of the change stream invalidates.
export function tagsOfChange(e: ChangeEvent): string[] {
  if (e.entity === EVERYTHING) return [EVERYTHING];
  const project = e.project;
  if (project === undefined || project === null || project === "") return [e.entity];
  if (e.entity === "terminals" || e.entity === "terminal") return [projectTag(project, "terminals")];
  const tags = [projectTag(project, e.entity), projectTag(project, EVERYTHING)];
  const id = typeof e.id === "string" && e.id !== "" ? e.id : undefined;
  if (e.entity === "records" && id !== undefined) tags.push(recordTag(project, id));
  if (e.entity === "tasks" || e.entity === "state" || e.entity === "project") tags.push("work");
  if (e.entity === "changelog") tags.push("activity");
  if (e.entity === "questions" || (e.entity === "records" && id === "ask_questions")) tags.push("questions");
  if (e.entity === "sync") tags.push("sync");
  if (e.entity === "mdx.answer") tags.push("mdx.answer");
  return tags;
}

// Subscriptions to these wait longer for a burst of changes to settle.
export function slowTag(tag: string): boolean {
  return tag === "sessions" || tag === "hooks" || tag === "worktrees";
}
