// The address is the state: the section, the granularity and the date live in the fragment
// (#/weekly view of a section), so reload, back and a shared link land on the same view. A date
// is written only when it is not today.
import { formatDay, granularities, parseDay, type Day, type Granularity } from './range';

export const sections = ['overview', 'categories', 'tags', 'apps', 'websites', 'settings', 'debug'] as const;
export type Section = (typeof sections)[number];
export const settingsSections = ['general', 'goals', 'apps', 'websites', 'devices', 'backup'] as const;
export type SettingsSection = (typeof settingsSections)[number];

export interface Route {
  section: Section;
  sub: SettingsSection;
  g: Granularity;
  day: Day | null; // null = today
  device: string | null; // null = every computer; "this" or device ids otherwise
}

export function parseRoute(hash: string): Route {
  const [path, query = ''] = hash.replace(/^#/, '').split('?');
  const parts = path.split('/').filter(Boolean);
  const params = new URLSearchParams(query);
  const section = (sections as readonly string[]).includes(parts[0]) ? (parts[0] as Section) : 'overview';
  const sub = (settingsSections as readonly string[]).includes(parts[1]) ? (parts[1] as SettingsSection) : 'general';
  const gParam = params.get('range');
  const g = (granularities as string[]).includes(gParam ?? '') ? (gParam as Granularity) : 'daily';
  const device = params.get('device');
  return { section, sub, g, day: parseDay(params.get('date')), device: device && /^(this|[0-9a-f]{32})$/.test(device) ? device : null };
}

export function formatRoute(r: Route): string {
  let path = '#/' + r.section;
  if (r.section === 'settings') path += '/' + r.sub;
  const params = new URLSearchParams();
  if (r.g !== 'daily') params.set('range', r.g);
  if (r.day) params.set('date', formatDay(r.day));
  if (r.device) params.set('device', r.device);
  const q = params.toString();
  return q ? `${path}?${q}` : path;
}
