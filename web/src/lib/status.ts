// What the page knows about the tracker itself (whether it samples, whether anything was ever
// recorded), for the views that say what to do when there is nothing to show.
import { createContext } from 'preact';
import type { Catalog, Health } from '../api/types';

export interface TrackerStatus {
  catalog: Catalog | null;
  health: Health | null;
}

export const StatusContext = createContext<TrackerStatus>({ catalog: null, health: null });

// Whether the tracker reports that it cannot see the application in front.
export function samplingFails(health: Health | null): boolean {
  return health?.sampling === 'failing';
}
