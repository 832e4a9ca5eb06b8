// Display names from the catalogue: an application's or a website's title when it has one.
import type { Catalog, GoalKind } from '../api/types';
import { t } from '../i18n';
import { categoryName } from './series';

export function entityName(catalog: Catalog | null, kind: string, name: string): string {
  if (kind === 'website') return catalog?.websites.find((w) => w.host === name)?.title || name;
  return catalog?.apps.find((a) => a.name === name)?.title || name;
}

// What a goal counts: a category, a tag (untagged time for the empty tag), an application or a
// website by its display name, or all activity.
export function goalTargetName(kind: GoalKind | string, key: string, catalog: Catalog | null): string {
  switch (kind) {
    case 'category':
      return categoryName(key);
    case 'tag':
      return key === '' ? t('goals.untagged') : t('goals.tag', { tag: key });
    case 'app':
    case 'website':
      return entityName(catalog, kind, key);
    default:
      return t('goals.total');
  }
}
