import type { UserInfo } from '@/api/provider'
import { calcDateFromNow } from '@/utils/format'

export type TrafficLine = { limited: true; percent: number } | { limited: false }

/** The used share of the high-speed allowance in per cent, with one decimal. */
export function trafficLine(info: Pick<UserInfo, 'UsedTraffic' | 'LimitTraffic'>): TrafficLine {
  const percent = Math.round((info.UsedTraffic / info.LimitTraffic) * 1000) / 10
  // An allowance of 0 gives no finite share and counts as unlimited.
  if (!(percent < 100)) return { limited: false }
  return { limited: true, percent }
}

export interface AccountRow {
  label: string
  value: string
  /** Follows the value; shown on a line of its own when both do not fit on one. */
  detail?: string
}

/** The figures of the account panel for a product, in the provider's own wording. */
export function accountRows(info: UserInfo, login: string): AccountRow[] {
  const slowed = info.LimitTraffic < info.UsedTraffic
  const days = (date: string) => `（${calcDateFromNow(new Date(date))} 天后）`
  const remaining = slowed ? '0' : (info.LimitTraffic - info.UsedTraffic).toFixed(1)
  return [
    { label: '当前账户', value: login },
    { label: '账户余额', value: `${info.Balance / 100}元` },
    { label: '最大带宽', value: `${slowed ? 1 : info.Maxspeed} Mbps` },
    { label: '高速流量', value: `剩余 ${remaining} GiB` },
    { label: '流量重置', value: info.NextDueTime, detail: days(info.NextDueTime) },
    { label: '到期时间', value: info.EndTime, detail: days(info.EndTime) },
  ]
}
