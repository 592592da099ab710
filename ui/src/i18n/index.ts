// The translation layer: 33 languages, English where a text is missing, and the
// language detected from (in this order) the query string, a cookie, local storage,
// session storage, the browser's languages and the document's language.
import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";

import { sidebarLanguages } from "./languages";
import { texts } from "./resources";

export function setupTranslations(): typeof i18n {
  const resources = Object.fromEntries(
    Object.entries(texts).map(([code, translation]) => [code, { translation }]),
  );
  void i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      supportedLngs: [...sidebarLanguages],
      nonExplicitSupportedLngs: true,
      fallbackLng: "en",
      // Placeholders are filled as plain text and React puts them into text nodes: a
      // version or an error text from outside is never read as markup.
      interpolation: { escapeValue: false },
      detection: {
        order: ["querystring", "cookie", "localStorage", "sessionStorage", "navigator", "htmlTag"],
      },
      // The texts are in the bundle: the first render already has them.
      initAsync: false,
    });
  return i18n;
}

export { i18n };
