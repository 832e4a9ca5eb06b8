// The welcome tour: a few cards that say what each part of the page is for. It opens by itself on
// the first visit in a browser and again from the help button; finishing or skipping it is
// remembered, so it does not come back by itself.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t, type Key } from '../i18n';

const steps = ['overview', 'range', 'views', 'exports', 'settings', 'goals', 'apps', 'websites'] as const;

export function Tour({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState(0);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.open && d.close();
  }, []);
  const name = steps[step];
  const last = step === steps.length - 1;
  return (
    <dialog ref={ref} class="tour" aria-labelledby="tour-h" aria-describedby="tour-body" onCancel={(e) => (e.preventDefault(), onClose())}>
      <p class="muted small">{t('tour.step', { n: step + 1, count: steps.length })}</p>
      <h2 id="tour-h">{t(('tour.' + name + '.title') as Key)}</h2>
      <p id="tour-body">{t(('tour.' + name + '.body') as Key)}</p>
      <div class="tour-dots" aria-hidden="true">
        {steps.map((s, i) => (
          <span key={s} class={i === step ? 'on' : ''} />
        ))}
      </div>
      <div class="tour-actions">
        {!last && (
          <button type="button" class="link" onClick={onClose}>
            {t('tour.skip')}
          </button>
        )}
        <span class="spacer" />
        {step > 0 && (
          <button type="button" onClick={() => setStep(step - 1)}>
            {t('tour.back')}
          </button>
        )}
        <button type="button" class="primary" autoFocus onClick={() => (last ? onClose() : setStep(step + 1))}>
          {last ? t('tour.done') : t('tour.next')}
        </button>
      </div>
    </dialog>
  );
}
