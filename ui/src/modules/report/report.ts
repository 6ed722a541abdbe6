import { apiRequest, TextError } from '@/api/http'
import { reportMessage } from '@/utils/crash'

/** Records a report event in the page and has the app send its diagnostic files with it. */
export async function reportSentry(message: string): Promise<string> {
  const id = reportMessage(message)
  const answer = await apiRequest('/api/report/sentry', {
    method: 'POST',
    body: { message, id },
    json: true,
  })
  const eventId = answer?.eventId
  if (typeof eventId !== 'string' || !eventId) throw new TextError('sentry report failed')
  return eventId
}

export function saveReportFile(): Promise<unknown> {
  return apiRequest('/api/report/saveTo', {
    method: 'POST',
    body: { fileName: 'nuvrelnetwork.log', password: '' },
    json: true,
  })
}
