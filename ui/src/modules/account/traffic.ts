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

/** A message key with its placeholders' values. */
export interface Message {
  key: string
  values?: Record<string, string | number>
}

export interface AccountRow {
  label: string
  /** The value: a message, or a text shown as it is (the login, the provider's dates). */
  value: Message | string
  /** Follows the value; shown on a line of its own when both do not fit on one. */
  detail?: Message
}

/** The figures of the account panel for a product, as message keys of the catalogue. */
export function accountRows(info: UserInfo, login: string): AccountRow[] {
  const slowed = info.LimitTraffic < info.UsedTraffic
  const days = (date: string): Message => ({
    key: 'page.dashboard.account.info.days',
    values: { days: calcDateFromNow(new Date(date)) },
  })
  const remaining = slowed ? '0' : (info.LimitTraffic - info.UsedTraffic).toFixed(1)
  const label = (name: string) => `page.dashboard.account.info.${name}`
  return [
    { label: label('login'), value: login },
    {
      label: label('balance'),
      value: { key: label('balance-value'), values: { amount: info.Balance / 100 } },
    },
    { label: label('bandwidth'), value: `${slowed ? 1 : info.Maxspeed} Mbps` },
    {
      label: label('traffic'),
      value: { key: label('traffic-value'), values: { amount: remaining } },
    },
    { label: label('reset'), value: info.NextDueTime, detail: days(info.NextDueTime) },
    { label: label('expires'), value: info.EndTime, detail: days(info.EndTime) },
  ]
}
