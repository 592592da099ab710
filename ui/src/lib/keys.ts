// Which key a keyboard event is, in every engine the page runs in. WebKitGTK gives
// Shift+Tab the key "Unidentified" (X sends it as ISO_Left_Tab, which WebKit names no
// key for) with the code "Tab": a key is known by its code where its name is missing.
export type NamedKey = "Tab" | "Escape" | "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown" | "Home" | "End";

const named = new Set<string>(["Tab", "Escape", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);

export function keyOf(event: Pick<KeyboardEvent, "key" | "code">): NamedKey | null {
  if (named.has(event.key)) return event.key as NamedKey;
  if ((event.key === "Unidentified" || event.key === "") && named.has(event.code)) return event.code as NamedKey;
  return null;
}
