// A failed request in the user's words. The tracker's coded errors each have their own sentence;
// anything else names the HTTP status, so a report of it still says what happened.
import { ApiError } from '../api/client';
import { t, type Key } from '../i18n';

const coded: Record<string, Key> = {
  host_required: 'err.host_required',
  invalid_char: 'err.invalid_char',
  has_space: 'err.has_space',
  malformed_host: 'err.malformed_host',
  no_dot: 'err.no_dot',
  wildcard_too_broad: 'err.wildcard_too_broad',
  invalid_port: 'err.invalid_port',
  invalid_path: 'err.invalid_path',
  host_too_long: 'err.host_too_long',
  tag_name_required: 'err.tag_name_required',
  goal_too_long: 'err.goal_too_long',
  goal_order_stale: 'err.goal_order_stale',
  goal_exists: 'err.goal_exists',
};

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    const key = e.code ? coded[e.code] : undefined;
    if (key) return t(key, { char: e.detail ?? '' });
    return t('state.error', { status: e.status });
  }
  return t('state.error', { status: 0 });
}
