// Texts of the page. English is built in; each other language is its own bundle, fetched the first
// time it is chosen. A text missing from a table falls back to English, and {{name}} placeholders
// are filled in one pass (a value is never scanned again).
import en, { type Key, type Table } from './en';

export type { Key };

export const languages = ['en', 'es', 'fr', 'de', 'it', 'nl', 'pt-BR', 'ja', 'ko', 'zh-CN', 'zh-TW'] as const;
export type Language = (typeof languages)[number];

// Each language named in itself, for the language menu.
export const languageNames: Record<Language, string> = {
  en: 'English',
  es: 'Español',
  fr: 'Français',
  de: 'Deutsch',
  it: 'Italiano',
  nl: 'Nederlands',
  'pt-BR': 'Português (Brasil)',
  ja: '日本語',
  ko: '한국어',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
};

const loaders: Record<string, () => Promise<{ default: Table }>> = {
  es: () => import('./locales/es'),
  fr: () => import('./locales/fr'),
  de: () => import('./locales/de'),
  it: () => import('./locales/it'),
  nl: () => import('./locales/nl'),
  'pt-BR': () => import('./locales/pt-BR'),
  ja: () => import('./locales/ja'),
  ko: () => import('./locales/ko'),
  'zh-CN': () => import('./locales/zh-CN'),
  'zh-TW': () => import('./locales/zh-TW'),
};

let table: Table = en;
let current: Language = 'en';

export function isLanguage(code: string | null | undefined): code is Language {
  return !!code && (languages as readonly string[]).includes(code);
}

// The closest supported language for a browser language tag (pt-PT → pt-BR, zh-HK → zh-TW).
export function matchLanguage(tag: string): Language | null {
  const parts = tag.toLowerCase().replace(/_/g, '-').split('-');
  if (parts[0] === 'zh') {
    if (parts.includes('hant')) return 'zh-TW';
    if (parts.includes('hans')) return 'zh-CN';
    return parts.some((p) => p === 'tw' || p === 'hk' || p === 'mo') ? 'zh-TW' : 'zh-CN';
  }
  if (parts[0] === 'pt') return 'pt-BR';
  return isLanguage(parts[0]) ? parts[0] : null;
}

export function browserLanguage(): Language {
  for (const tag of navigator.languages ?? [navigator.language]) {
    const l = tag && matchLanguage(tag);
    if (l) return l;
  }
  return 'en';
}

export function language(): Language {
  return current;
}

// Loads a language's table (once) and makes it current.
export async function loadLanguage(code: Language): Promise<void> {
  if (code === 'en') {
    table = en;
  } else {
    const mod = await loaders[code]();
    table = mod.default;
  }
  current = code;
  document.documentElement.lang = code;
}

export function t(key: Key, vars?: Record<string, string | number>): string {
  const text = table[key] ?? en[key] ?? key;
  if (!vars) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    name in vars ? String(vars[name]) : whole,
  );
}
