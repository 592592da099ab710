// The languages the page speaks: all 33 in the sidebar (by code), 18 in Preferences (by
// their own names).

export const sidebarLanguages = [
  "en", "bg", "hr", "cs", "da", "nl", "et", "fi", "fr", "de", "el", "hu", "ga", "it", "lv", "lt", "mt",
  "pl", "pt", "ro", "sk", "sl", "es", "sv", "ar", "hi", "id", "ja", "ko", "ru", "tr", "vi", "zh",
] as const;

export type LanguageCode = (typeof sidebarLanguages)[number];

export interface LanguageOption {
  code: string;
  name: string;
}

export const preferenceLanguages: readonly LanguageOption[] = [
  { code: "en", name: "English" },
  { code: "fr", name: "Français" },
  { code: "es", name: "Español" },
  { code: "de", name: "Deutsch" },
  { code: "pt", name: "Português" },
  { code: "it", name: "Italiano" },
  { code: "ja", name: "日本語" },
  { code: "zh", name: "简体中文" },
  { code: "ru", name: "Русский" },
  { code: "ko", name: "한국어" },
  { code: "ar", name: "العربية" },
  { code: "nl", name: "Nederlands" },
  { code: "tr", name: "Türkçe" },
  { code: "pl", name: "Polski" },
  { code: "sv", name: "Svenska" },
  { code: "hi", name: "हिन्दी" },
  { code: "vi", name: "Tiếng Việt" },
  { code: "id", name: "Bahasa Indonesia" },
];

// Own names of the sidebar languages that Preferences does not list, for the one case in
// which such a language is the current one.
const otherLanguageNames: Record<string, string> = {
  bg: "Български",
  hr: "Hrvatski",
  cs: "Čeština",
  da: "Dansk",
  et: "Eesti",
  fi: "Suomi",
  el: "Ελληνικά",
  hu: "Magyar",
  ga: "Gaeilge",
  lv: "Latviešu",
  lt: "Lietuvių",
  mt: "Malti",
  ro: "Română",
  sk: "Slovenčina",
  sl: "Slovenščina",
};

// The Preferences list with the current language in it: a language chosen in the sidebar
// that the 18 do not hold is added at the end while it is current, so the select shows
// what Save would keep instead of silently showing another language.
export function preferenceOptions(current: string): LanguageOption[] {
  if (preferenceLanguages.some((option) => option.code === current)) return [...preferenceLanguages];
  return [...preferenceLanguages, { code: current, name: otherLanguageNames[current] ?? current.toUpperCase() }];
}
