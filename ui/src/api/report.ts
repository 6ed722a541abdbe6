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

/** Whether the archive was written (false: the user cancelled) and where, when the app says. */
export interface SavedReport {
  saved: boolean
  path?: string
}

/** Writes the diagnostic archive where the user chooses in the save dialog. */
export async function saveReportTo(fileName: string, password: string): Promise<SavedReport> {
  const answer = await apiRequest('/api/report/saveTo', {
    method: 'POST',
    body: { fileName, password },
    json: true,
  })
  const path = typeof answer?.path === 'string' && answer.path ? answer.path : undefined
  return { saved: answer?.saved !== false, path }
}
