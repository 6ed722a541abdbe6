// "/api/report": diagnostic reports sent to the crash-report service or saved to a file.
import { apiRequest, TextError } from './http'

/** Sends the app's diagnostic files with the page's report event `id`; answers the event id. */
export async function sendReport(message: string, id: string): Promise<string> {
  const answer = await apiRequest('/api/report/sentry', {
    method: 'POST',
    body: { message, id },
    json: true,
  })
  const eventId = answer?.eventId
  if (typeof eventId !== 'string' || !eventId) throw new TextError('sentry report failed')
  return eventId
}

/** Writes the diagnostic archive where the user chooses; false when the user cancelled. */
export async function saveReportTo(fileName: string, password: string): Promise<boolean> {
  const answer = await apiRequest('/api/report/saveTo', {
    method: 'POST',
    body: { fileName, password },
    json: true,
  })
  return answer?.saved !== false
}
