import { t } from '../i18n';
import { formatDuration, formatDurationPrecise } from '../lib/format';

// A view's total time, which the tests compare with the server's totals.
export function TotalLine({ seconds }: { seconds: number }) {
  return (
    <p class="total-line">
      <span class="muted">{t('total.tracked')}: </span>
      <strong data-total={seconds} title={formatDurationPrecise(seconds)}>
        {formatDuration(seconds)}
      </strong>
      {seconds === 0 && <span class="muted"> · {t('empty.range')}</span>}
    </p>
  );
}
