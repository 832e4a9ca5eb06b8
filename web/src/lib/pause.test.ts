import { describe, expect, it } from 'vitest';
import { fromLocalInput, pauseText, toLocalInput, untilTime } from './pause';

describe('pause texts', () => {
  const now = new Date(2026, 11, 17, 13, 0);
  const at = (d: Date) => Math.floor(d.getTime() / 1000);
  it('says until resumed, a time today, or a weekday and time later', () => {
    expect(pauseText(-1, false, now)).toBe('Paused until resumed');
    expect(untilTime(at(new Date(2026, 11, 17, 14, 30)), now)).toMatch(/14:30|2:30\sPM/);
    expect(untilTime(at(new Date(2026, 11, 17, 14, 30)), now)).not.toMatch(/Thu/);
    expect(untilTime(at(new Date(2026, 11, 18, 4, 0)), now)).toMatch(/^Fri .*(04:00|4:00\sAM)/);
    expect(pauseText(at(new Date(2026, 11, 17, 14, 30)), false, now)).toMatch(/^Paused until .*(14:30|2:30\sPM)$/);
  });
  it('reads back what it writes into a date-time field', () => {
    const t = at(new Date(2026, 2, 29, 2, 30));
    expect(toLocalInput(at(new Date(2026, 11, 17, 9, 5)))).toBe('2026-12-17T09:05');
    expect(fromLocalInput(toLocalInput(t))).toBe(t);
    expect(fromLocalInput('')).toBeNaN();
    expect(fromLocalInput('yesterday')).toBeNaN();
  });
});
