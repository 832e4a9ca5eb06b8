// Builds the dashboard into dist/app, the tree the executable embeds: the shell, content-hashed
// bundles under assets/, one bundle per language besides English, and the export fonts under
// fonts/ as gzip files the page inflates itself.
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { createReadStream, createWriteStream, existsSync, mkdirSync, copyFileSync, statSync } from 'node:fs';
import { pipeline } from 'node:stream/promises';
import { createGzip, constants } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, 'dist/app');

// The Noto Sans family as TrueType files (Latin, Japanese, Korean, Simplified and Traditional
// Chinese), so exported documents print every name.
const fonts: Array<[string, string]> = [
  ['noto-sans', 'NotoSans_400Regular.ttf'],
  ['noto-sans-jp', 'NotoSansJP_400Regular.ttf'],
  ['noto-sans-kr', 'NotoSansKR_400Regular.ttf'],
  ['noto-sans-sc', 'NotoSansSC_400Regular.ttf'],
  ['noto-sans-tc', 'NotoSansTC_400Regular.ttf'],
];

// Compressing ~30 MB of fonts at level 9 takes a while, so each gzip file is made once into a
// cache beside node_modules and copied into every build.
function exportFonts(): Plugin {
  return {
    name: 'q9-export-fonts',
    apply: 'build',
    async closeBundle() {
      const cache = join(here, 'node_modules/.cache/q9-fonts');
      mkdirSync(cache, { recursive: true });
      mkdirSync(join(out, 'fonts'), { recursive: true });
      for (const [pkg, file] of fonts) {
        const src = join(here, 'node_modules/@expo-google-fonts', pkg, '400Regular', file);
        const gz = join(cache, file + '.gz');
        if (!existsSync(gz) || statSync(gz).mtimeMs < statSync(src).mtimeMs) {
          const tmp = gz + '.tmp';
          await pipeline(createReadStream(src), createGzip({ level: constants.Z_BEST_COMPRESSION }), createWriteStream(tmp));
          const { renameSync } = await import('node:fs');
          renameSync(tmp, gz);
        }
        copyFileSync(gz, join(out, 'fonts', file.replace('_400Regular', '-Regular') + '.gz'));
      }
      copyFileSync(join(here, 'node_modules/@expo-google-fonts/noto-sans/LICENSE_FONT'), join(out, 'fonts/OFL.txt'));
    },
  };
}

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: out,
    emptyOutDir: true,
    target: 'es2020',
    reportCompressedSize: false,
    // The PDF writer (pdf-lib with fontkit, about 1.2 MB) is its own chunk, fetched only when a
    // PDF is made; the first page load never carries it.
    chunkSizeWarningLimit: 1400,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  // Loading each language table takes a moment on a machine busy with other builds; a slow load is
  // not a failure.
  test: { include: ['src/**/*.test.ts'], testTimeout: 60000 },
  plugins: [exportFonts()],
});
