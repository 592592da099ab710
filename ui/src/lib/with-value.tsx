// A translated sentence with its values set apart in elements of their own (a version, a
// format id, an error text from the program, profile names), so that each value can
// carry its own language and direction while the sentence around it keeps the page's.
import type { TFunction } from "i18next";
import { Fragment, type ReactNode } from "react";

const mark = (name: string) => `\u0000${name}\u0000`;

export function withValues(t: TFunction, key: string, values: Record<string, ReactNode>): ReactNode {
  const marks = Object.fromEntries(Object.keys(values).map((name) => [name, mark(name)]));
  const text = t(key, { ...marks, interpolation: { escapeValue: false } });
  // Text and names alternate: "before", "name", "between", "name", "after".
  const pieces = text.split(/\u0000(\w+)\u0000/);
  return (
    <>
      {pieces.map((piece, index) => (
        <Fragment key={index}>{index % 2 === 0 ? piece : values[piece]}</Fragment>
      ))}
    </>
  );
}
