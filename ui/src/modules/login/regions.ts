import { getFlag } from '@/utils/flags'

/** A phone-number region: its dialling code, flag picture and country key. */
export interface Region {
  number: number
  flag: string
  country: string
}

const region = (country: string, number: number, code: string): Region => ({
  country,
  number,
  flag: getFlag(code),
})

export const defaultRegion = region('china', 86, 'cn')

/** The selector's two groups: china alone, then the others in a fixed order. */
export const regionGroups: Region[][] = [
  [defaultRegion],
  [
    region('united-states', 1, 'us'),
    region('canada', 1, 'ca'),
    region('netherlands', 31, 'nl'),
    region('france', 33, 'fr'),
    region('spain', 34, 'es'),
    region('italy', 39, 'it'),
    region('switzerland', 41, 'ch'),
    region('united-kingdom', 44, 'gb'),
    region('denmark', 45, 'dk'),
    region('sweden', 46, 'se'),
    region('germany', 49, 'de'),
    region('malaysia', 60, 'my'),
    region('australia', 61, 'au'),
    region('new-zealand', 64, 'nz'),
    region('singapore', 65, 'sg'),
    region('thailand', 66, 'th'),
    region('japan', 81, 'jp'),
    region('south-korea', 82, 'kr'),
    region('vietnam', 84, 'vn'),
    region('hong-kong-sar-china', 852, 'hk'),
    region('macau-sar-china', 853, 'mo'),
    region('taiwan', 886, 'tw'),
  ],
]

/** The login name of a phone account: the dialling code, a full stop and the number. */
export function phoneLogin(selected: Region, phone: string): string {
  return `${selected.number}.${phone}`
}

/** The region of a country key; the default region for a key that no region has. */
export function regionOf(country: string): Region {
  return regionGroups.flat().find((region) => region.country === country) ?? defaultRegion
}
