import { describe, expect, it } from 'vitest';
import type { AppInfo } from '../../api/types';
import { groupApps } from './AppsSettings';
import { cleanPasted, previewRule } from './WebsitesSettings';

const app = (name: string, lifetime: number, recent: number): AppInfo => ({
  name, category: 'neutral', tag: '', title: '', color: '', has_icon: false, is_browser: false,
  lifetime_seconds: lifetime, recent_seconds: recent,
});

describe('applications', () => {
  it('sorts by lifetime, ties by name, and splits off the infrequently used only beside frequent ones', () => {
    const names = (xs: AppInfo[]) => xs.map((a) => a.name);
    const rare = app('Rare', 900, 200);
    expect(names(groupApps([rare, app('B', 100, 0)]).frequent)).toEqual(['Rare', 'B']);
    const g = groupApps([rare, app('Zed', 50, 300), app('Abe', 50, 400)]);
    expect(names(g.frequent)).toEqual(['Abe', 'Zed']);
    expect(names(g.rare)).toEqual(['Rare']);
  });
});

describe('pasted website addresses', () => {
  it.each([
    ['  https://Docs.Example.com/Guide/?q=1#top ', 'Docs.Example.com/Guide'],
    ['my.site://x', 'my.site://x'],
    ['example.com///', 'example.com'],
    ['example.com#frag', 'example.com'],
  ])('%j becomes %j', (pasted, rule) => expect(cleanPasted(pasted)).toBe(rule));
});

it('previews a rule with its name in lower case and its path as typed', () => {
  expect(previewRule('HTTPS://Docs.Example.com/Guide/')).toBe('docs.example.com/Guide');
  expect(previewRule('Example.COM:8080')).toBe('example.com:8080');
});
