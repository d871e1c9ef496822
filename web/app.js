// Qelva: the browser application.
