// A failed request: the HTTP status (0 when no answer came) and the body.
export class HttpError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, message: string, body: unknown = null) {
    super(message);
    this.name = "HttpError";
    this.status = status;
    this.body = body;
  }
}

// The sentence a failed answer stands for: its `error` text, else
// `error.message`; the hint of a needs_desktop refusal; else "HTTP <status>".
export function failureMessage(status: number, body: unknown): string {
  let message = "";
  if (body !== null && typeof body === "object") {
    const b = body as Record<string, unknown>;
    const error = b.error;
    if (typeof error === "string") {
      message = error;
    } else if (error !== null && typeof error === "object") {
      const inner = (error as Record<string, unknown>).message;
      if (typeof inner === "string") message = inner;
    }
    if (message === "needs_desktop" && typeof b.hint === "string" && b.hint !== "") message = b.hint;
  }
  return message === "" ? `HTTP ${status}` : message;
}
