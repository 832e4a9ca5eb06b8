import { describe, expect, it } from 'vitest';
import { attachmentName } from '../../api/backup';
import { passwordProblem } from './BackupDownload';

describe('backup password', () => {
  it.each([
    ['1234567', '1234567', 'Use a password of at least 8 characters.'],
    ['12345678', '12345679', 'The two passwords don’t match.'],
    ['12345678', '12345678', null],
    // Eight characters as a person counts them, though they take more UTF-16 units.
    ['😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀', null],
    ['😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀', 'Use a password of at least 8 characters.'],
  ])('%s / %s', (a, b, want) => {
    expect(passwordProblem(a, b)).toBe(want);
  });
});

describe('download name', () => {
  it.each([
    ['attachment; filename="q9-backup-20261217-053000-protected.zip"', 'q9-backup-20261217-053000-protected.zip'],
    ['attachment; filename="a\\"b.zip"', 'a"b.zip'],
    ['attachment; filename="../../etc/x.zip"', 'q9-backup.zip'],
    [null, 'q9-backup.zip'],
  ])('%s', (header, want) => {
    expect(attachmentName(header)).toBe(want);
  });
});
