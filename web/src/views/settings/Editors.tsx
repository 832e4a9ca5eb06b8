// The small editors an application and a website rule share: the display title, the category, the
// tag (with a new one typed in place) and the colour, and the confirmation asked before a removal.
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { Category } from '../../api/types';
import { t } from '../../i18n';
import { categoryName } from '../../lib/series';

export const categories: Category[] = ['productive', 'neutral', 'distracting', 'personal', 'ignore'];

// Fixed colours to pick from; a stored colour must be a hex value, so these are not theme colours.
export const palette = ['#3b82f6', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6', '#ec4899', '#14b8a6', '#f97316', '#6366f1', '#84cc16', '#06b6d4', '#a16207'];

const NEW_TAG = '\u0000new';

// A display title, clicked to edit; "Reset" goes back to the automatic title (an empty one). Without
// reset (a tag's name) the typed text is sent as it is.
export function TitleEditor({
  title,
  name,
  label,
  buttonLabel,
  save,
  reset = true,
}: {
  title: string;
  name: string;
  label: string;
  buttonLabel?: string;
  save: (title: string) => Promise<boolean>;
  reset?: boolean;
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(title || name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);
  if (!editing)
    return (
      <button type="button" class="link title-button" aria-label={buttonLabel ?? t('ed.editTitle', { name: title || name })} onClick={() => (setText(title || name), setEditing(true))}>
        {title || name}
      </button>
    );
  const commit = async (value: string) => {
    if (await save(value)) setEditing(false);
  };
  return (
    <form
      class="title-edit"
      onSubmit={(e) => {
        e.preventDefault();
        commit(reset && text.trim() === name ? '' : text.trim());
      }}
      onKeyDown={(e) => e.key === 'Escape' && setEditing(false)}
    >
      <input ref={input} value={text} aria-label={label} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
      <button type="submit" class="primary small">
        {t('gs.save')}
      </button>
      {reset && (
        <button type="button" class="small" onClick={() => commit('')}>
          {t('ed.resetTitle')}
        </button>
      )}
      <button type="button" class="small" onClick={() => setEditing(false)}>
        {t('gs.cancel')}
      </button>
    </form>
  );
}

export function CategorySelect({ value, label, save }: { value: Category; label: string; save: (c: Category) => Promise<boolean> }) {
  return (
    <select
      class={'cat-select cat-' + value}
      aria-label={label}
      value={value}
      onChange={async (e) => {
        const box = e.target as HTMLSelectElement;
        const wanted = box.value as Category;
        box.value = value;
        await save(wanted);
      }}
    >
      {categories.map((c) => (
        <option value={c}>{categoryName(c)}</option>
      ))}
    </select>
  );
}

// A tag from the ones in use, none, or a new one typed in place ("+ New tag…").
export function TagPicker({ value, tags, name, save }: { value: string; tags: string[]; name: string; save: (tag: string) => Promise<boolean> }) {
  const label = t('ed.tag', { name });
  const [typing, setTyping] = useState(false);
  const [text, setText] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (typing) input.current?.focus();
  }, [typing]);
  const options = tags.includes(value) || value === '' ? tags : [...tags, value];
  if (typing)
    return (
      <form
        class="tag-new"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!text.trim()) return;
          if (await save(text.trim())) setTyping(false);
        }}
        onKeyDown={(e) => e.key === 'Escape' && setTyping(false)}
      >
        <input ref={input} value={text} aria-label={t('ed.newTagName', { name })} placeholder={t('ed.newTagPlaceholder')} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        <button type="submit" class="primary small">
          {t('gs.save')}
        </button>
        <button type="button" class="small" onClick={() => setTyping(false)}>
          {t('gs.cancel')}
        </button>
      </form>
    );
  return (
    <select
      aria-label={label}
      value={value}
      onChange={async (e) => {
        const box = e.target as HTMLSelectElement;
        const wanted = box.value;
        box.value = value;
        if (wanted === NEW_TAG) {
          setText('');
          setTyping(true);
        } else await save(wanted);
      }}
    >
      <option value="">{t('ed.noTag')}</option>
      {options.map((x) => (
        <option value={x}>{x}</option>
      ))}
      <option value={NEW_TAG}>{t('ed.newTag')}</option>
    </select>
  );
}

// The colour: a swatch that opens a palette, a hex field and "Automatic".
export function ColorPicker({ value, shown, label, save }: { value: string; shown: string; label: string; save: (color: string) => Promise<boolean> }) {
  const [open, setOpen] = useState(false);
  const [hex, setHex] = useState(value);
  const [bad, setBad] = useState(false);
  const id = useId();
  const root = useRef<HTMLSpanElement>(null);
  useEffect(() => setHex(value), [value]);
  // A press anywhere else closes the panel.
  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);
  const pick = async (c: string) => {
    if (await save(c)) setOpen(false);
  };
  return (
    <span class="color-picker" ref={root}>
      <button type="button" class="swatch-button" aria-label={label} aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <span class="swatch" style={{ background: shown }} />
        <span class="sr-only">{value || t('tags.auto')}</span>
      </button>
      {open && (
        <span class="color-panel" id={id} role="group" aria-label={label} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
          <span class="palette">
            {palette.map((c) => (
              <button type="button" class="swatch-pick" aria-label={c} aria-pressed={c === value.toLowerCase()} style={{ background: c }} onClick={() => pick(c)} />
            ))}
          </span>
          <form
            class="hex"
            onSubmit={(e) => {
              e.preventDefault();
              const v = hex.trim();
              const ok = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v);
              setBad(!ok);
              if (ok) pick(v);
            }}
          >
            <input value={hex} placeholder="#rrggbb" aria-label={t('ed.hex')} aria-invalid={bad} onInput={(e) => setHex((e.target as HTMLInputElement).value)} />
            <button type="submit" class="small">
              {t('ed.apply')}
            </button>
            <button type="button" class="small" onClick={() => pick('')}>
              {t('tags.auto')}
            </button>
          </form>
          {bad && (
            <span class="error small" role="alert">
              {t('ed.hexBad')}
            </span>
          )}
        </span>
      )}
    </span>
  );
}

// A modal question before something goes for good.
export function Confirm({ title, children, action, onConfirm, onCancel }: { title: string; children: ComponentChildren; action: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  const id = useId();
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.open && d.close();
  }, []);
  return (
    <dialog ref={ref} class="confirm" aria-labelledby={id} onCancel={(e) => (e.preventDefault(), onCancel())}>
      <h2 id={id}>{title}</h2>
      <div class="confirm-body">{children}</div>
      <div class="confirm-actions">
        <button type="button" onClick={onCancel}>
          {t('gs.cancel')}
        </button>
        <button type="button" class="danger-button" onClick={onConfirm}>
          {action}
        </button>
      </div>
    </dialog>
  );
}
