// Placeholder front end: shows that the page runs and whether the command bridge answers.
const status = document.getElementById("status");
if (status) {
  status.textContent = "The page is running.";
}
