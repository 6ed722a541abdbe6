export const RunModes = {
  auto: 'auto',
  netfilter: 'netfilter',
  tun: 'tun',
  system_proxy: 'system_proxy',
} as const

export type RunModes = (typeof RunModes)[keyof typeof RunModes]

export interface RunAvailability {
  platform: string[]
  arch?: string
  version?: number
}

const EVERYWHERE = ['windows', 'darwin', 'linux']

export const RunData: Record<RunModes, RunAvailability> = {
  auto: { platform: EVERYWHERE },
  netfilter: { platform: ['windows'] },
  tun: { platform: EVERYWHERE },
  system_proxy: { platform: EVERYWHERE },
}
