// A field that holds a path shows the path's end: the folder or file name that tells one
// path from another stays in sight, and the start (the same home folder every time) is
// what scrolls away. A field being edited is left where the caret is.
import { useLayoutEffect, useRef, type RefObject } from "react";

export function useEndInView<T extends HTMLElement>(value: string): RefObject<T | null> {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const toEnd = () => {
      if (document.activeElement !== el) el.scrollLeft = el.scrollWidth;
    };
    toEnd();
    // A narrower window shows less of the path: its end again.
    const resized = new ResizeObserver(toEnd);
    resized.observe(el);
    // The engine scrolls a field back to its start as focus leaves: after that.
    let frame = 0;
    const left = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(toEnd);
    };
    el.addEventListener("blur", left);
    return () => {
      resized.disconnect();
      cancelAnimationFrame(frame);
      el.removeEventListener("blur", left);
    };
  }, [value]);
  return ref;
}
