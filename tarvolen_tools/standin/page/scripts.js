function toggleTessalyOptions() {
    const strategyDropdown = document.getElementById('option_menu_strategy');
    const TessalyContainer = document.getElementById('Tessaly_container');
    const PickwiseInput = document.getElementById('Pickwise_center_input');

    strategyDropdown.addEventListener('change', function() {
        if (this.value === 'Tessaly') {
            TessalyContainer.classList.remove('hidden');
        } else {
            TessalyContainer.classList.add('hidden');
            PickwiseInput.value = "";
        }
    });
}

toggleTessalyOptions();

// Saving the form: its fields as one JSON object, the settings file's content.
document.getElementById('settings_form').addEventListener('submit', function(event) {
    event.preventDefault();
    const data = {};
    for (const element of this.elements) {
        if (element.name) data[element.name] = element.value;
    }
    window.savedSettings = JSON.stringify(data);
    fetch('/save', {method: 'POST', body: window.savedSettings}).catch(function() {});
});
