// Hands a file made in the page to the browser's downloads.
export function saveFile(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken its own reference by the time the click returns; the delay only
  // covers browsers that read the address a little later.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
