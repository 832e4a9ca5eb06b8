// The series hidden in this browser, per view, shared by the views' charts and tables and by the
// export buttons, which leave them out: every change is stored and told to every listener.
import { useEffect, useState } from 'preact/hooks';
import { hiddenSeries, storeHiddenSeries, type SeriesView } from './storage';

export const seriesViews: SeriesView[] = ['categories', 'tags', 'apps', 'hosts'];

const listeners = new Set<() => void>();

export function setHidden(view: SeriesView, next: Set<string>): void {
  storeHiddenSeries(view, next);
  for (const f of listeners) f();
}

export function showAllHidden(): void {
  for (const v of seriesViews) storeHiddenSeries(v, new Set());
  for (const f of listeners) f();
}

export function useHiddenVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const f = () => setVersion((v) => v + 1);
    listeners.add(f);
    return () => {
      listeners.delete(f);
    };
  }, []);
  return version;
}

export function useHidden(view: SeriesView) {
  useHiddenVersion();
  const hidden = hiddenSeries(view);
  return [hidden, (next: Set<string>) => setHidden(view, next)] as const;
}
