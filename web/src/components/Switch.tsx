// An on/off setting: a check box shown as a switch, with its label and an optional hint under it.
import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

export function Switch({
  label,
  checked,
  onChange,
  disabled,
  hint,
  children,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  hint?: ComponentChildren;
  children?: ComponentChildren; // beside the switch (a number of minutes, an action)
}) {
  const id = useId();
  return (
    <div class="setting">
      <div class="setting-main">
        <input
          id={id}
          type="checkbox"
          role="switch"
          class="switch"
          checked={checked}
          disabled={disabled}
          aria-describedby={hint ? id + '-hint' : undefined}
          onChange={(e) => onChange((e.target as HTMLInputElement).checked)}
        />
        <label for={id}>{label}</label>
        {children}
      </div>
      {hint && (
        <div class="setting-hint muted small" id={id + '-hint'}>
          {hint}
        </div>
      )}
    </div>
  );
}
