// The page's one modal dialog, over a darkened and blurred backdrop, for Preferences and
// the storage warning alike. While it is open the keyboard stays in it: it takes the
// focus as it opens, Tab and Shift+Tab go round its own controls (the page behind is out
// of reach), Escape does what its Cancel does, and the focus goes back to whatever
// opened it once it closes. A dialog that asks before something is lost is an
// "alertdialog", described by the text that says what.
import { useEffect, useLayoutEffect, useRef, type HTMLAttributes, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { keyOf } from "../../lib/keys";
import { cn } from "../../lib/utils";

export interface DialogProps extends Omit<HTMLAttributes<HTMLDivElement>, "role"> {
  role?: "dialog" | "alertdialog";
  // The id of the element that names the dialog (its title).
  labelledBy: string;
  // The id of the element that says what the dialog is about, when there is one.
  describedBy?: string;
  // What the dialog's Cancel does; Escape does the same.
  onCancel: () => void;
  children: ReactNode;
}

const tabbableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

// The controls Tab reaches inside `root`, in the order it reaches them.
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(tabbableSelector)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

// Open dialogs, the newest last: only the newest answers the keyboard.
const openDialogs: HTMLElement[] = [];

export function Dialog({ role = "dialog", labelledBy, describedBy, onCancel, className, children, ...props }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  useLayoutEffect(() => {
    cancel.current = onCancel;
  });

  useEffect(() => {
    const root = panel.current;
    if (!root) return;
    // Taken before the dialog moves the focus: the control that opened it.
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(root);
    (tabbables(root)[0] ?? root).focus();

    const onKey = (event: KeyboardEvent) => {
      if (openDialogs.at(-1) !== root) return;
      const key = keyOf(event);
      if (key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        cancel.current();
        return;
      }
      if (key !== "Tab") return;
      const inside = tabbables(root);
      if (inside.length === 0) {
        event.preventDefault();
        root.focus();
        return;
      }
      const first = inside[0];
      const last = inside[inside.length - 1];
      const at = document.activeElement;
      // Focus that left the dialog (a control that became disabled drops it on the body)
      // comes back at the end the key points to.
      if (!(at instanceof Node) || !root.contains(at) || at === root) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      } else if (event.shiftKey && at === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && at === last) {
        event.preventDefault();
        first.focus();
      }
    };
    // Focus that reaches the page behind by any other way is brought back.
    const onFocusIn = (event: FocusEvent) => {
      if (openDialogs.at(-1) !== root) return;
      if (event.target instanceof Node && !root.contains(event.target)) (tabbables(root)[0] ?? root).focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(root), 1);
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-6 backdrop-blur-sm">
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={cn(
          "w-full max-w-md rounded-xl border border-border bg-zinc-950 shadow-2xl shadow-black/60 outline-none",
          className,
        )}
        {...props}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
