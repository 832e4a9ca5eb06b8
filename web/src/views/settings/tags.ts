// Every tag in use: on applications, on website rules, or holding only a colour.
import type { Catalog } from '../../api/types';

export function tagsOf(catalog: Catalog | null): string[] {
  const all = new Set<string>();
  for (const a of catalog?.apps ?? []) if (a.tag) all.add(a.tag);
  for (const w of catalog?.websites ?? []) if (w.tag) all.add(w.tag);
  for (const k of Object.keys(catalog?.tag_colors ?? {})) if (k) all.add(k);
  return [...all].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' }));
}
