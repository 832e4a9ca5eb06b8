// The server's answers, field for field, as the dashboard reads them.

export type Category = 'productive' | 'neutral' | 'distracting' | 'personal' | 'ignore';
export type Bucket = 'hour' | 'dow' | 'dom' | 'month';
export type Tab = 'overview' | 'categories' | 'tags' | 'apps' | 'websites' | 'all';

export interface AppSummary { app: string; category: Category; tag: string; title: string; color: string; seconds: number }
export interface AppInfo {
  name: string; category: Category; tag: string; title: string; color: string;
  has_icon: boolean; is_browser: boolean; lifetime_seconds: number; recent_seconds: number;
}
export interface BucketSummary { bucket: number; productive: number; neutral: number; distracting: number; personal: number }
export interface BucketAppSummary { bucket: number; app: string; seconds: number }
export interface BucketEntityCategory { bucket: number; kind: string; name: string; category: Category; seconds: number }
export interface BucketEntityTag { bucket: number; kind: string; name: string; tag: string; seconds: number }
export interface TagSummary { tag: string; seconds: number }
export interface BucketTagSummary { bucket: number; tag: string; seconds: number }
export interface AppByTag { tag: string; app: string; title: string; kind: string; seconds: number }
export interface WebsiteSummary { host: string; category: Category; tag: string; title: string; color: string; seconds: number }
export interface WebsiteInfo { host: string; category: Category; tag: string; title: string; color: string }
export interface BucketWebsiteSummary { bucket: number; host: string; seconds: number }
export type GoalKind = 'category' | 'tag' | 'total' | 'app' | 'website';
export type GoalPeriod = 'daily' | 'weekly' | 'monthly';
export type GoalDirection = 'at_least' | 'at_most';
export type GoalStatus = 'on_track' | 'approaching' | 'met' | 'breached';
export interface GoalProgress {
  id: number; kind: GoalKind; target_key: string; period: GoalPeriod; direction: GoalDirection;
  seconds_target: number; seconds_so_far: number; percent: number; status: GoalStatus;
  period_start: number; period_end: number;
}
export interface ReminderConfig { threshold_minutes: number }
export interface Reminders { is_active: boolean; streak_seconds: number; activity?: ReminderConfig; break?: ReminderConfig }

export interface Dashboard {
  summary?: AppSummary[];
  apps?: AppInfo[];
  buckets?: BucketSummary[];
  app_buckets?: BucketAppSummary[];
  app_residual_buckets?: BucketAppSummary[];
  entity_category_buckets?: BucketEntityCategory[];
  entity_tag_buckets?: BucketEntityTag[];
  tag_summary?: TagSummary[];
  tag_buckets?: BucketTagSummary[];
  tag_apps?: AppByTag[];
  website_summary?: WebsiteSummary[];
  websites?: WebsiteInfo[];
  website_buckets?: BucketWebsiteSummary[];
  tag_colors?: Record<string, string>;
  goals?: GoalProgress[];
  reminders?: Reminders;
  extension_seen_at: number | null;
  setup_issues?: string[];
  total_seconds?: number; // the range's tracked time, the same for every tab
  days?: DaySummary[]; // the overview: time per local day
  previous?: PreviousPeriod; // the overview, when asked with compare_from
}

// `day` counts local calendar days from 1970-01-01.
export interface DaySummary { day: number; productive: number; neutral: number; distracting: number; personal: number }
export interface PreviousPeriod {
  from: number; to: number; productive: number; neutral: number; distracting: number; personal: number; total_seconds: number;
}

export interface Release { version: string; url?: string }

export interface Catalog {
  apps: AppInfo[];
  websites: WebsiteInfo[];
  tag_colors: Record<string, string>;
  extension_seen_at: number | null;
  native_browser_sampling: boolean;
  native_browser_active: boolean;
  native_browser_blocked: boolean;
  native_browser_supported: boolean;
  setup_issues: string[];
  data_from: number | null;
  update?: Release;
}

export interface Settings {
  autostart: boolean;
  week_start?: 'sunday' | 'monday';
  autostart_off_in_windows: boolean;
  language: string;
  notify_enabled: boolean;
  notify_goals_enabled: boolean;
  notify_activity_enabled: boolean;
  notify_activity_minutes: number;
  notify_break_enabled: boolean;
  notify_break_minutes: number;
  streak_reset_minutes: number;
  native_browser_sampling: boolean;
  ax_trusted: boolean;
  native_browser_supported: boolean;
  native_browser_needs_permission: boolean;
  terminal_process: boolean;
  update_check: boolean;
  update_check_supported: boolean;
  media_counts_as_active: boolean;
  terminal_process_supported: boolean;
  platform: string;
  extension_seen_at: number | null;
  debug: boolean;
  sync_folder: string;
  device_name: string;
  device_id: string;
  goals_devices: GoalsDevices;
}

export type GoalsDevices = 'all' | 'this';

// One computer the view can count: this one, or another whose file the synced folder holds.
export interface Device {
  id: string;
  name: string;
  this: boolean;
  written_at: number | null;
  hours: number;
  first_hour: number | null;
  last_hour: number | null;
  warning: string;
}

export interface SyncPatch { folder?: string; device_name?: string; goals_devices?: GoalsDevices }

export interface Health {
  ok: boolean; version: string; commit?: string; build_date?: string; os: string; monitor: string;
  schema_version: number; apps: number; hourly_rows: number; samples_pending_rollup: number;
  last_sample_ts?: number; last_rollup_ts?: number;
  sampling?: 'starting' | 'ok' | 'failing'; sampling_error?: string;
}

export interface DebugRecent {
  samples: { time: string; app: string }[];
  website_samples: { time: string; website: string; app: string }[];
  app_totals: { name: string; seconds: number }[];
  website_totals: { name: string; seconds: number }[];
}

export interface Goal {
  id: number; kind: GoalKind; target_key: string; period: GoalPeriod; direction: GoalDirection;
  seconds: number; enabled: boolean; created_at: number;
}
export interface NewGoal { kind: GoalKind; target_key: string; period: GoalPeriod; direction: GoalDirection; seconds: number; enabled?: boolean }
export interface GoalPatch { seconds?: number; enabled?: boolean; direction?: GoalDirection }
export interface AppPatch { category?: Category; tag?: string; title?: string; color?: string }
export interface NotifyPatch {
  enabled?: boolean; goals_enabled?: boolean; activity_enabled?: boolean; activity_minutes?: number;
  break_enabled?: boolean; break_minutes?: number;
}

// What the tracker does now (GET /api/status) and the pause.
export type TrackerState = 'active' | 'idle' | 'locked' | 'paused' | 'unknown';
export interface Current { app: string; title: string; website: string; category: Category }
export interface Status {
  state: TrackerState;
  // 0 = not paused, -1 = until resumed, else the Unix second the pause ends.
  paused_until: number;
  today_seconds: number;
  current: Current | null;
  revision: number;
}
export type PauseChoice = { seconds: number } | { until: 'tomorrow' | 'resumed' };
// What forgetting a range removed, or for a dry run would remove; hours_from/hours_to are the
// whole folded hours it widens to (both 0 when none).
export interface ForgetResult {
  from: number; to: number; hours_from: number; hours_to: number;
  app_samples: number; website_samples: number; hourly_rows: number; website_hourly_rows: number;
  app_seconds: number; website_seconds: number; dry_run: boolean;
  safety_copy_refreshed?: boolean;
}
