import { describe, expect, it } from 'vitest';
import en from './en';
import { languages } from './index';

const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();

describe('locale tables', () => {
  it.each(languages.filter((l) => l !== 'en'))('%s has every key with the same placeholders', async (code) => {
    const table = (await import(`./locales/${code}.ts`)).default as Record<string, string>;
    expect(Object.keys(table)).toEqual(Object.keys(en));
    for (const [key, text] of Object.entries(en)) {
      expect(placeholders(table[key]), `${code} ${key}`).toEqual(placeholders(text));
      expect(table[key].trim(), `${code} ${key}`).not.toBe('');
    }
    // The first import of a table is compiled on the spot, which takes a while on a busy machine.
  }, 60000);
});
