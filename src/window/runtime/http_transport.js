// Messages to the app as POST /__varnix/message; events from the app by long polls of
// /__varnix/events. Messages wait for the first poll's answer, so no event sent in reply to them
// can be missed.
(() => {
  let markReady
  const ready = new Promise((resolve) => (markReady = resolve))
  const poll = async (after) => {
    let next = after
    try {
      const answer = await (await fetch(`/__varnix/events?after=${after}`)).json()
      markReady()
      for (const { event, data } of answer.events) globalThis.varnixRuntime.__dispatch(event, data)
      next = answer.next
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 1000))
    }
    poll(next)
  }
  poll(-1)
  return (message) =>
    ready.then(() => fetch('/__varnix/message', { method: 'POST', body: JSON.stringify(message) }))
})()
