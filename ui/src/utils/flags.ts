// Flag pictures (flag-icons, MIT licence), bundled as separate files keyed by lower-case
// region code: every two-letter code (with "xx" for an unknown flag) and eight subdivisions.
const pictures = import.meta.glob<string>(
  [
    '/node_modules/flag-icons/flags/4x3/??.svg',
    '/node_modules/flag-icons/flags/4x3/es-{ct,ga,pv}.svg',
    '/node_modules/flag-icons/flags/4x3/gb-{eng,nir,sct,wls}.svg',
    '/node_modules/flag-icons/flags/4x3/sh-ac.svg',
  ],
  { eager: true, query: '?url', import: 'default' },
)

// A map, not a plain object: a code such as "constructor" must find nothing.
const flags = new Map<string, string>(
  Object.entries(pictures).map(([path, url]) => [path.replace(/^.*\/|\.svg$/g, ''), url]),
)

export const flagCodes = [...flags.keys()]

/** The picture address of a region's flag; fails for a code without a picture. */
export function getFlag(code: string): string {
  const url = flags.get(code)
  if (!url) throw new Error(`Flag ${code} not found`)
  return url
}

/** The flag of a region, or the unknown flag when there is no picture for it. */
export function flagOrUnknown(code: string): string {
  return flags.get(code) ?? flags.get('xx')!
}
