// Display names from the catalogue: an application's or a website's title when it has one.
import type { Catalog } from '../api/types';

export function entityName(catalog: Catalog | null, kind: string, name: string): string {
  if (kind === 'website') return catalog?.websites.find((w) => w.host === name)?.title || name;
  return catalog?.apps.find((a) => a.name === name)?.title || name;
}
