// Exclusive choices (the channel, the output format, the chunk size, the kind of build)
// as one radio group each: one tab stop, the chosen item (or the first while none is);
// the arrow keys move to the next or previous item and choose it, round the ends, Home
// and End to the first and last; Space and Enter choose the focused item, which is a
// button. Left and right follow the direction the page runs in.
import type { KeyboardEvent } from "react";

import { keyOf } from "../../lib/keys";

export interface RadioGroupProps {
  role: "radiogroup";
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
}

export interface RadioItemProps {
  role: "radio";
  "aria-checked": boolean;
  tabIndex: number;
  "data-radio-value": string;
}

export function useRadioGroup<T extends string>(values: readonly T[], checked: string, onChoose: (value: T) => void) {
  const tabStop = values.includes(checked as T) ? checked : values[0];
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    const key = keyOf(event.nativeEvent);
    if (!key || event.altKey || event.ctrlKey || event.metaKey) return;
    const items = [...event.currentTarget.querySelectorAll<HTMLElement>("[role=radio]")];
    const at = items.findIndex((item) => item === document.activeElement);
    if (at < 0) return;
    const backwards = getComputedStyle(event.currentTarget).direction === "rtl";
    const moves: Partial<Record<typeof key, number>> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      ArrowRight: backwards ? at - 1 : at + 1,
      ArrowLeft: backwards ? at + 1 : at - 1,
      Home: 0,
      End: items.length - 1,
    };
    const next = moves[key];
    if (next === undefined) return;
    event.preventDefault();
    const item = items[(next + items.length) % items.length];
    item.focus();
    const value = item.dataset.radioValue as T;
    if (value !== checked) onChoose(value);
  };
  return {
    group: { role: "radiogroup", onKeyDown } satisfies RadioGroupProps,
    item: (value: T): RadioItemProps => ({
      role: "radio",
      "aria-checked": value === checked,
      tabIndex: value === tabStop ? 0 : -1,
      "data-radio-value": value,
    }),
  };
}
