// The values the page keeps in this browser's local storage, and nothing else. A browser that
// refuses storage (private modes, full quota) only loses the remembering.
export type SeriesView = 'categories' | 'tags' | 'apps' | 'hosts';

function get(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function set(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Remembering is a convenience; the page works without it.
  }
}

export type Theme = 'light' | 'dark' | 'system';

export function storedTheme(): Theme {
  const v = get('q9.theme');
  return v === 'light' || v === 'dark' ? v : 'system';
}

export function storeTheme(theme: Theme): void {
  set('q9.theme', theme === 'system' ? null : theme);
}

export function storedLanguage(): string | null {
  return get('q9.language');
}

export function storeLanguage(code: string): void {
  set('q9.language', code);
}

export function hiddenSeries(view: SeriesView): Set<string> {
  try {
    const v = JSON.parse(get('q9.chart.hidden.' + view) ?? '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export function storeHiddenSeries(view: SeriesView, hidden: Set<string>): void {
  set('q9.chart.hidden.' + view, hidden.size ? JSON.stringify([...hidden].sort()) : null);
}

export function dismissedUpdate(): string | null {
  return get('q9.update.dismissed');
}

export function storeDismissedUpdate(version: string): void {
  set('q9.update.dismissed', version);
}

// Whether the welcome tour was finished or skipped in this browser.
export function onboardingSeen(): boolean {
  return get('q9.onboarding.seen') === '1';
}

export function storeOnboardingSeen(): void {
  set('q9.onboarding.seen', '1');
}
