import type { UserInfo } from '@/api/provider'

export function product(overrides: Partial<UserInfo> = {}): UserInfo {
  return {
    Balance: 1250,
    ContinueService: '',
    Downmaxspeed: 0,
    EndTime: '2027-01-15',
    LimitTraffic: 100,
    Maxspeed: 300,
    MsId: 1001,
    NextDueTime: '2026-12-30',
    ProName: 'Standard Plan',
    Traffic: 0,
    Upmaxspeed: 0,
    Url: 'https://sub.provider.invalid:8443/link/abc?target=clash',
    UsedTraffic: 12.5,
    ...overrides,
  }
}
