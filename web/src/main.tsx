import { render } from 'preact';
import { App } from './App';
import { isLanguage, loadLanguage } from './i18n';
import { storedLanguage } from './lib/storage';
import './styles.css';

// The language this browser used last is loaded before the first render, so the page does not
// flash English; the tracker's setting, read next, has the last word.
const stored = storedLanguage();
const ready = isLanguage(stored) && stored !== 'en' ? loadLanguage(stored).catch(() => {}) : Promise.resolve();
ready.then(() => render(<App />, document.getElementById('app')!));
