// The translation layer: 33 languages, English where a text is missing, and the
// language detected from (in this order) the query string, a cookie, local storage,
// session storage, the browser's languages and the document's language. The document
// follows the language: its lang, and its direction (right to left for Arabic).
import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";

import { refusalText, storeNotices } from "../lib/store-notices";
import { sidebarLanguages } from "./languages";
import { texts } from "./resources";

// First strong isolate and pop directional isolate: what <bdi> does, inside a text.
const isolateStart = "\u2068";
const isolateEnd = "\u2069";

// A placeholder's value (a version, a path, a count, an error text from the program)
// inside a sentence that runs right to left keeps its own direction: without the
// isolation "1.5.0-rc2" and a path's slashes come out in another order, and the text
// around them with them. Left-to-right sentences take the value as it is.
export function isolatedInDirection(value: string, direction: "ltr" | "rtl"): string {
  return direction === "rtl" ? `${isolateStart}${value}${isolateEnd}` : value;
}

// The detector remembers the language in local storage itself; a store that refuses the
// write (full) must not stop the change of language.
function guardedDetector(): LanguageDetector {
  const detector = new LanguageDetector();
  const cache = detector.cacheUserLanguage.bind(detector);
  detector.cacheUserLanguage = (language, caches) => {
    try {
      cache(language, caches);
    } catch (error) {
      console.error("Failed to save the language in local storage:", error);
      storeNotices.refused(refusalText(error));
    }
  };
  return detector;
}

function followLanguage(language: string): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = language;
  document.documentElement.dir = i18n.dir(language);
}

export function setupTranslations(): typeof i18n {
  const resources = Object.fromEntries(
    Object.entries(texts).map(([code, translation]) => [code, { translation }]),
  );
  i18n.on("languageChanged", followLanguage);
  void i18n
    .use(guardedDetector())
    .use(initReactI18next)
    .init({
      resources,
      supportedLngs: [...sidebarLanguages],
      nonExplicitSupportedLngs: true,
      fallbackLng: "en",
      // Placeholders are filled as plain text (never HTML-escaped) and React puts them
      // into text nodes, so a version or an error text from outside is never read as
      // markup; the only change made to them is their isolation in right-to-left text.
      interpolation: {
        escapeValue: true,
        escape: (value: string) => isolatedInDirection(String(value), i18n.dir()),
      },
      detection: {
        order: ["querystring", "cookie", "localStorage", "sessionStorage", "navigator", "htmlTag"],
      },
      // The texts are in the bundle: the first render already has them.
      initAsync: false,
    });
  return i18n;
}

export { i18n };
