// Light, dark or the system's scheme. The shell sets the first value before anything is drawn;
// this keeps it current when the user changes it or the system switches.
import type { Theme } from './lib/storage';

const media = window.matchMedia?.('(prefers-color-scheme: dark)');

export function applyTheme(theme: Theme): () => void {
  const set = () => {
    const dark = theme === 'dark' || (theme === 'system' && !!media?.matches);
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  };
  set();
  if (theme !== 'system' || !media) return () => {};
  media.addEventListener('change', set);
  return () => media.removeEventListener('change', set);
}
