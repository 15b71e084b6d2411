/**
 * The message of a failure raised on the page (an Error with a message), else undefined.
 * Command errors arrive as bare texts and are deliberately not taken: callers decide what stands
 * in their place.
 */
export function messageOf(failure: unknown): string | undefined {
  if (failure instanceof Error && failure.message !== "") return failure.message;
  return undefined;
}

/** A command error's text, else the failure's own message, else the failure as text. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  return messageOf(failure) ?? String(failure);
}
