import { saveReportTo, sendReport } from '@/api/report'
import { reportMessage } from '@/utils/crash'

/** Records a report event in the page and has the app send its diagnostic files with it. */
export async function reportSentry(message: string): Promise<string> {
  return sendReport(message, reportMessage(message))
}

export function saveReportFile(): Promise<unknown> {
  return saveReportTo('nuvrelnetwork.log', '')
}
